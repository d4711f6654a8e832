/*
 * Parses and writes JSON texts through JsonCpp. Each direction keeps one builder, configured on
 * first use and then shared by later calls, while parse() makes a new reader for each text.
 */
#include "platform/json/Text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace plat::json {

std::optional<Json::Value> parse(std::string_view text, std::string* error) {
    static const std::unique_ptr<Json::CharReaderBuilder> builder = [] {
        auto b = std::make_unique<Json::CharReaderBuilder>();
        // Strict mode has to be applied first: it turns duplicate-key rejection on, and the next
        // setting turns it off again. So {"a":1,"a":2} parses with a = 2.
        Json::CharReaderBuilder::strictMode(&b->settings_);
        (*b)["rejectDupKeys"] = false;  // the last of repeated keys wins, as peers expect
        return b;
    }();
    std::unique_ptr<Json::CharReader> reader(builder->newCharReader());
    Json::Value value;
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &why)) {
        // Callers may pass null when they do not need the reason.
        if (error) {
            *error = why.empty() ? "not a JSON document" : why;
        }
        return std::nullopt;
    }
    if (!value.isObject() && !value.isArray()) {
        if (error) {
            *error = "the top level is neither an object nor an array";
        }
        return std::nullopt;
    }
    return value;
}

std::string write(const Json::Value& value) {
    static const std::unique_ptr<Json::StreamWriterBuilder> builder = [] {
        auto b = std::make_unique<Json::StreamWriterBuilder>();
        (*b)["indentation"] = "";
        (*b)["emitUTF8"] = true;
        return b;
    }();
    return Json::writeString(*builder, value);
}

}  // namespace plat::json
