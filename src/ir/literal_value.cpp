#include "ir/literal_value.h"

namespace kw::ir {

bool LiteralValue::List::operator==(const List& other) const { return items == other.items; }

bool LiteralValue::Map::operator==(const Map& other) const { return entries == other.entries; }

}  // namespace kw::ir
