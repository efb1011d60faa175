#pragma once
// Puts a market back with some of its fields changed, the way a stored book puts one back:
// how the tests reach states that take many steps to get to.

#include <utility>
#include <vector>

#include "app/betting/bet.hpp"

namespace kerbcall::testing {

template <class Market, class Change>
void restore_with(Market& market, Change change) {
  auto fields = market.fields();
  change(fields);
  market.restore(std::move(fields), std::vector<Bet>(market.bets().begin(), market.bets().end()));
}

}  // namespace kerbcall::testing
