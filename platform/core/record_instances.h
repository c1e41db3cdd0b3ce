// Explicit instantiations of the standard containers that hold configuration records, for the
// test units. At -O0 every test unit that copies, moves or destroys a record's std::optional or
// map emits all of their members again (a quarter of a unit's functions); a record header
// declares them extern for the test units only (OMBRIX_TEST_RECORD_INSTANCES, which the test
// units define), and one test-support unit defines them, so the optimised library units keep
// inlining their own.
//
//   OMBRIX_OPTIONAL_INSTANCES(extern, ::ns::Router)  // the declaration, in the record header
//   OMBRIX_OPTIONAL_INSTANCES(, ::ns::Router)        // the definition, in the test-support unit
//
// std::optional keeps its copy, move and destruction in libstdc++'s bases, which are named here
// too; with another standard library the macros declare only the public templates.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/nullable.h"

#if defined(__GLIBCXX__)
#define OMBRIX_OPTIONAL_BASE_INSTANCES(ext, T)                            \
  ext template struct std::_Optional_payload_base<T>;                     \
  ext template struct std::_Optional_payload<T, true, false, false>;      \
  ext template struct std::_Optional_payload<T>;                          \
  ext template class std::_Optional_base_impl<T, std::_Optional_base<T>>; \
  ext template struct std::_Optional_base<T>;
#define OMBRIX_MAP_TREE_INSTANCES(ext, V)                                                         \
  ext template class std::_Rb_tree<std::string, std::pair<const std::string, V>,                  \
                                   std::_Select1st<std::pair<const std::string, V>>, std::less<>, \
                                   std::allocator<std::pair<const std::string, V>>>;
#else
#define OMBRIX_OPTIONAL_BASE_INSTANCES(ext, T)
#define OMBRIX_MAP_TREE_INSTANCES(ext, V)
#endif

// std::optional<T> for a record T whose destructor is not trivial (every record with a string).
#define OMBRIX_OPTIONAL_INSTANCES(ext, T) \
  OMBRIX_OPTIONAL_BASE_INSTANCES(ext, T)  \
  ext template class std::optional<T>;

// platform::core::Map<V> and the std::map it holds.
#define OMBRIX_MAP_INSTANCES(ext, V)                        \
  OMBRIX_MAP_TREE_INSTANCES(ext, V)                         \
  ext template class std::map<std::string, V, std::less<>>; \
  ext template class platform::core::Map<V>;
