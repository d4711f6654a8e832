/*
 * Turns a numeric result code into a fixed English text through a single switch. It keeps no state
 * and returns a new string on each call, so the order of calls does not matter.
 */
#include "P2PResultValue.h"

// The parameter is a plain int32_t and the cases are literal numbers, so the compiler does not tie
// them to P2PResultCode: a renumbered or added enumerator needs its case changed here by hand.
std::string P2PResultText(int32_t code) {
    switch (code) {
        case 0:
            return "Operation success.";
        case 1001:
            return "Rendezvous server receive unknown format data.";
        case 1002:
            return "Rendezvous server can not identify the device role(client/host).";
        case 1003:
            return "client/host registered with invalid SID";
        case 1004:
            return "Rendezvous server can not find TaT Server.";
        case 1005:
            return "Host not registered";
        case 1006:
            return "Rendezvous server response unknown info";
        // Host code 2000 and client code 3000 share this text, so the text alone does not tell the
        // role.
        case 2000:
        case 3000:
            return "Rendezvous server error.";
        case 2001:
            return "host register to TaT server timeout.";
        case 2002:
            return "host register to TaT server fail.";
        case 2003:
            return "host session ID is not registered.";
        case 2004:
            return "host session ID is already registered.";
        case 2005:
        case 3005:
            return "Tunnel does not exist.";
        case 2006:
            return "host local port is already used.";
        case 2007:
            return "host local port is not in port mapping.";
        case 2008:
            return "host local port is not listened.";
        case 2009:
            return "Missing host configuration file.";
        case 2010:
            return "host out of memory.";
        case 3001:
            return "client connect host timeout.";
        case 3002:
            return "client connect host fail.";
        case 3003:
            return "client server ID does not exist.";
        case 3004:
            return "Instance have been existed.";
        // 3006 to 3008 mirror 2006 to 2008 with the role swapped: 2007 and 3007 both report an
        // unmapped local port.
        case 3006:
            return "client local port is already used.";
        case 3007:
            return "client local port is not in port mapping.";
        case 3008:
            return "client local port is not listened.";
        case 3009:
            return "Missing client configuration file.";
        case 3010:
            return "client out of memory.";
        // Negative numbers and gaps such as 1007 end here, so every input yields a text.
        default:
            return "invalid result value.";
    }
}
