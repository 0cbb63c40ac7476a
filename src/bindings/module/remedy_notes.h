// Notes that tell a Python caller the way out of a refusal whose text the engine keeps fixed:
// how to make the value it asked for, or the call that enables what it refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"

namespace kw::bindings {

std::optional<std::string> remedy_note(const KwError& error);
// The note for a refusal known by its whole fixed text (a value outside a closed set, a stale
// descriptor), whichever error family carries it.
std::optional<std::string> fixed_refusal_note(std::string_view message);
// The way out of a refusal to open `KnotWright(path)`: what the directory must be.
std::optional<std::string> open_note(const KwError& error);

}  // namespace kw::bindings
