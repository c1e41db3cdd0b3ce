// Generate prepares an option record for its help page: every optional section is created
// with its defaults, every map gets one example entry "<name>" and every list of records one
// example element, so that every option shows up with its default value. The record is changed
// in place and meant for help output only.
//
//   generator::Generate(parser::Ref(cfg));
//   auto flats = flag::Encode(parser::Ref(cfg));
#pragma once

#include "engine/pkg/config/parser/element.h"

namespace engine::cli::generator {

// No element: nothing is done. The record itself is treated as a present optional value: its
// SetDefaults runs first (overwriting what it held), then its fields are filled.
void Generate(config::parser::Element element);

}  // namespace engine::cli::generator
