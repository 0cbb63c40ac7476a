// One visitor out of several lambdas, for `std::visit` over the variants of the plans and trees.
#pragma once

namespace kw {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace kw
