#ifndef TAMSORN_STORAGE_CODEC_JSON_WRITER_H_
#define TAMSORN_STORAGE_CODEC_JSON_WRITER_H_

#include <string>
#include <string_view>

namespace tamsorn {

// Appends `text` as a JSON string: quoted, with `"`, `\` and the bytes below
// 0x20 escaped and every other byte as it is.
void append_json_string(std::string_view text, std::string& out);

// `text` quoted the way the decoder's messages show a refused string: in
// double quotes, with `"` and `\` escaped by a backslash, \t \n \r \0 as
// such and other control characters as \u{1b}.
std::string quote_for_message(std::string_view text);

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_JSON_WRITER_H_
