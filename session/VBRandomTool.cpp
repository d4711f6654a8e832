/*
 * Takes task identifiers from the clock, with no state kept here.
 */
#include "session/VBRandomTool.h"

#include "session/VBTimeOperationTool.h"

double VBRandomTool::taskIdFromCurrentTimeStamp() {
    return VBTimeOperationTool::currentTimeStamp();
}
