// The template functions of help pages, shared by every help template of the program:
// "wrapWith" cuts a description into lines of a width joined by a break text, and
// "sliceIndexN" (also "SliceIndexN") shows list options as name[n].
//
//   auto tpl = tmpl::Template::Parse("flags", text, cli::HelpTemplateFuncs());
#pragma once

#include <string>
#include <string_view>

#include "platform/template/template.h"

namespace engine::cli {

// Pieces of at most `width` characters cut at blanks, joined by `sep`; a longer word is cut.
std::string WrapWith(size_t width, std::string_view sep, std::string_view text);

// Every "[0]" of the text replaced by "[n]".
std::string SliceIndexN(std::string_view text);

// wrapWith, sliceIndexN and SliceIndexN.
platform::tmpl::FuncMap HelpTemplateFuncs();

}  // namespace engine::cli
