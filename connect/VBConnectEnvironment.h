#pragma once

// Settings of the deployment that the connection layer reads from the environment; the
// composition root applies them once at start-up (a demo or a whole-system test whose box
// serves on this machine sets them; scripts/launch does):
//   VB_INQUIRY_PORT       UDP port of the LAN inquiry (default 47300)
//   VB_INQUIRY_BROADCAST  where inquiries go, "a.b.c.d[,a.b.c.d...]" (default 255.255.255.255;
//                         on loopback 127.255.255.255)
//   VB_INQUIRY_BIND       local address of the inquiry socket (default 0.0.0.0: answers come
//                         from boxes anywhere on the LAN)
//   VB_LAN_HTTP_PORT, VB_LAN_HTTPS_PORT  the box's ports on the LAN (default 80, 20443)
// A value that does not parse is ignored with a console line.
class VBConnectEnvironment {
  public:
    static void apply();
};
