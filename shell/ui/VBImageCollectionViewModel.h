#pragma once

#include <cstdint>
#include <string>

// One slot of the feedback form's picture list: the add slot (a cell that opens the file
// chooser) or a picture given by its file.
struct VBImageCollectionViewModel {
    static constexpr int64_t kAddSlot = 1;
    static constexpr int64_t kPicture = 2;

    int64_t type = kAddSlot;
    std::string imageLocation;  // the picture's absolute path; empty for the add slot
};
