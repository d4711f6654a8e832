#pragma once

// Identifiers of device-side copies and moves.
class VBRandomTool {
  public:
    // The same value as VBTimeOperationTool::currentTimeStamp().
    static double taskIdFromCurrentTimeStamp();
};
