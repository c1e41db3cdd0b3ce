/*
 * Decides whether a provider item survives its first filter. The two public overloads differ only
 * in how they evaluate the expression, and hand that step as a callable to one shared helper that
 * orders the checks and logs each refusal.
 */
#include "engine/pkg/provider/constraints/keep.h"

#include "engine/pkg/provider/constraints/constraints.h"

namespace engine::provider::constraints {
namespace {

// The match callable runs only for an enabled item, so a disabled one costs no evaluation and
// cannot log an expression error.
bool Keep(const log::Logger& logger, bool enabled, std::string_view expr, const DropLines& lines, auto match) {
  if (!enabled) {
    logger.Debug(lines.disabled);
    return false;
  }
  platform::core::Result<bool> matches = match();
  if (!matches) {
    logger.Errorf("Error matching constraints expression: {}", matches.error().What());
    return false;
  }
  if (!*matches) {
    logger.Debugf("{}: {:?}", lines.pruned, expr);
    return false;
  }
  return true;
}

}  // namespace

bool KeepEnabledMatching(const log::Logger& logger, bool enabled, const std::map<std::string, std::string>& labels,
                         std::string_view expr, const DropLines& lines) {
  return Keep(logger, enabled, expr, lines, [&] {
    return MatchLabels(std::map<std::string, std::string, std::less<>>(labels.begin(), labels.end()), expr);
  });
}

bool KeepEnabledMatching(const log::Logger& logger, bool enabled, const std::vector<std::string>& tags,
                         std::string_view expr, const DropLines& lines) {
  return Keep(logger, enabled, expr, lines, [&] { return MatchTags(tags, expr); });
}

}  // namespace engine::provider::constraints
