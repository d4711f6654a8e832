#pragma once

// Start-up of the connection layer: fills the entry points of VBAppDelegateBridge (automatic
// login, reconnect, re-login, the M2M route's stop) and installs this layer's hooks into the
// layers below. The shell calls it once at launch, after installing its delegate state. Each
// piece of this layer adds its own lines to install().
class VBConnectStartup {
  public:
    static void install();

    // Settings of the deployment read from the environment (install() applies them; a demo or
    // a whole-system test whose box serves on this machine sets them):
    //   VB_INQUIRY_PORT       UDP port of the LAN inquiry (default 47300)
    //   VB_INQUIRY_BROADCAST  where inquiries go, "a.b.c.d[,a.b.c.d...]" (default
    //                         255.255.255.255; on loopback 127.255.255.255)
    //   VB_INQUIRY_BIND       local address of the inquiry socket (default 0.0.0.0: answers
    //                         come from boxes anywhere on the LAN)
    //   VB_LAN_HTTP_PORT, VB_LAN_HTTPS_PORT  the box's ports on the LAN (default 80, 20443)
    // A value that does not parse is ignored with a console line.
    static void applyEnvironment();
};
