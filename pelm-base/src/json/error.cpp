#include "pelm-base/src/json/error.hpp"

namespace pelm_base::json {

std::string Error::to_string() const {
  std::string out = message;
  if (!field.empty()) {
    out += " in `";
    out += field;
    out += '`';
  }
  if (line != 0) {
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
  }
  return out;
}

}  // namespace pelm_base::json
