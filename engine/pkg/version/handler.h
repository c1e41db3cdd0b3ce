// The engine's version route: GET "/api/version" answers {"Version":...,"Codename":...}.
//
//   version::Handler{}.Append(router);
#pragma once

#include "lib/mux/mux.h"

namespace engine::version {

struct Handler {
  void Append(lib::mux::Router& router) const;
};

}  // namespace engine::version
