// The function-reach recorder: which guest code a run actually entered.
#pragma once

#include <string>

namespace psx::cpu {

class ImageCatalog;

class FunctionReach {
 public:
  FunctionReach(const ImageCatalog& catalog, std::string reportPath);
  ~FunctionReach();
  FunctionReach(const FunctionReach&) = delete;
  FunctionReach& operator=(const FunctionReach&) = delete;
};

}  // namespace psx::cpu
