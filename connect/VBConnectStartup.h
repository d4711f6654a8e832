#pragma once

// Start-up of the connection layer: fills the entry points of VBAppDelegateBridge (automatic
// login, reconnect, re-login, the M2M route's stop) and installs this layer's hooks into the
// layers below. The shell calls it once at launch, after installing its delegate state. Each
// piece of this layer adds its own lines to install().
class VBConnectStartup {
  public:
    static void install();
};
