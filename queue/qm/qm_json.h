// What tamrisk-qm's --format json writes: one document a line on standard output, numbers as
// numbers, a value that is not known as null (never a made-up 0 or -1).
#ifndef TAMRISK_QUEUE_QM_JSON_H
#define TAMRISK_QUEUE_QM_JSON_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tamrisk::queue {

// Keeps the fields in the order they are set, as the help lists them.
using Json = nlohmann::ordered_json;

// Writes `document` on one line of standard output and flushes it. False when the output failed.
bool writeJson(const Json& document);
// `value`, or null when it is negative (the backend's "cannot tell").
Json countOrNull(std::int64_t value);
// Milliseconds since 1970 as ISO 8601 UTC, "2026-12-17T18:09:12.345Z".
std::string isoTimeText(std::int64_t ms);
// Sets "bodyEncoding" and "body" of `message`: the body as it is ("text") when it is valid
// UTF-8 and `hex` is false, else its bytes as lower-case hexadecimal ("hex").
void setBody(Json& message, const std::string& body, bool hex);

}  // namespace tamrisk::queue

#endif
