#ifndef TAMSORN_STORAGE_CODEC_UTF8_H_
#define TAMSORN_STORAGE_CODEC_UTF8_H_

#include <string_view>

namespace tamsorn {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF;
// the text that JSON strings must hold.
bool is_valid_utf8(std::string_view text);

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_UTF8_H_
