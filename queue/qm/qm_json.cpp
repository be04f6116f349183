/*
 * Turns what the subcommands report into JSON text on standard output. A command builds a
 * document, using the helpers here for values that may be unknown, for times and for message
 * bodies, and then hands it to the writer. Bodies are tested for UTF-8 first, because JSON text
 * cannot carry arbitrary bytes; those that fail the test travel as hexadecimal.
 */
#include "queue/qm/qm_json.h"

#include <cstdio>
#include <ctime>

#include "queue/names.h"

namespace tamrisk::queue {

namespace {

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;  // cut short
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: the bytes C0 80 decode to 0, below the two-byte minimum
    // of 0x80, so they are refused.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool writeJson(const Json& document) {
  // With the replace handler, a string that is not valid UTF-8 gets replacement characters; the
  // default handler would throw instead. Indent -1 keeps the document on one line.
  const std::string text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Flushed here, so that a full disk or a closed pipe is a failure of the command, not lost at
  // exit.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
}

Json countOrNull(std::int64_t value) { return value < 0 ? Json(nullptr) : Json(value); }

std::string isoTimeText(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  // The remainder gives the milliseconds: 1500 is second 1 and ".500".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

void setBody(Json& message, const std::string& body, bool hex) {
  if (!hex && validUtf8(body)) {
    message["bodyEncoding"] = "text";
    message["body"] = body;
  } else {
    message["bodyEncoding"] = "hex";
    message["body"] = hexText(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  }
}

}  // namespace tamrisk::queue
