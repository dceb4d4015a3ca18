#include "base/format.h"

namespace quelt {

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<size_t>* wrapped) {
  return std::string(format);
}

}  // namespace quelt
