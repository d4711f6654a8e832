#include "session/VBTimeOperationTool.h"

#include "platform/foundation/Clock.h"

double VBTimeOperationTool::currentTimeStamp() {
    return plat::wallSecondsSince1970();
}
