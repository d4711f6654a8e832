#pragma once

#include <chrono>
#include <optional>
#include <string>

// Dates kept in the user defaults, as seconds since 1970 with their fraction (a number).
namespace VBDateValue {

using Date = std::chrono::system_clock::time_point;

double secondsSince1970(Date date);
Date fromSecondsSince1970(double seconds);

// The date stored under `key`, or nothing when the key is absent or holds no usable number.
std::optional<Date> read(const std::string& key);
// Stores the date under `key` and writes the defaults out.
void write(const std::string& key, Date date);

}  // namespace VBDateValue
