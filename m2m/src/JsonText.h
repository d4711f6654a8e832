#pragma once

#include <json/value.h>

#include <string>

// Parses a JSON document with jsoncpp's default reader settings (comments allowed and kept).
// Never throws: text that is not JSON, or nested deeper than the reader's limit, gives false.
bool ParseJsonText(const std::string& text, Json::Value& root);
