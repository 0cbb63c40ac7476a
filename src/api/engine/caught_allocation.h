// The typed form of `run_catching_allocation`, for engine work a verb runs on the caller's
// thread (outside the runtime, whose bridges already map a refused allocation).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "api/engine/engine_runtime.h"

namespace kw::api {

// `work` returns a `std::expected` whose error is a `KwError` or wraps one (`E::engine`); memory
// or a thread it cannot get comes back as the statement's resource error in that type.
template <typename Work>
std::invoke_result_t<Work&> catching_allocation(Work&& work) {
  using Out = std::invoke_result_t<Work&>;
  using Error = typename Out::error_type;
  std::optional<Out> out;
  Status caught = run_catching_allocation([&] { out.emplace(work()); });
  if (caught) return std::move(*out);
  if constexpr (std::is_same_v<Error, KwError>) {
    return std::unexpected(std::move(caught).error());
  } else {
    return std::unexpected(Error::engine(std::move(caught).error()));
  }
}

}  // namespace kw::api
