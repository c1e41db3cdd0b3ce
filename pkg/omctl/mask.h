// Hides the secrets of a configuration document before it leaves the cluster in a readable
// answer or a support dump: private keys (any text holding a PEM private key, and members
// named like keys), passwords and secrets become "xxxx"; names and shape stay. Backups are not
// masked: they must restore.
//
//   boost::json::value doc = boost::json::parse(payload);
//   omctl::MaskJSONSecrets(doc);
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::omctl {

inline constexpr std::string_view kMask = "xxxx";

void MaskJSONSecrets(boost::json::value& doc);

// The masked JSON text of `text`, or nothing when it is not JSON.
std::optional<std::string> MaskJSONText(std::string_view text);

}  // namespace ombrix::omctl
