// The containers of configuration records that keep "absent" apart from "present but empty",
// under the names the engine's records use. They live in platform/core so that the record
// reader below the engine's types can know them too.
//
//   types::List<std::string> eps;  // absent until the first change
//   types::Box<Node> child;        // optional value held on the heap
#pragma once

#include "platform/core/nullable.h"

namespace engine::types {

template <typename T>
using List = platform::core::List<T>;
template <typename V>
using Map = platform::core::Map<V>;
template <typename T>
using Box = platform::core::Box<T>;

}  // namespace engine::types
