#include "storagelog.h"

namespace qv {

std::string StorageLineHead(const std::string& context, const char* marker, const char* owner, const char* operation) {
  std::string head;
  if (!context.empty()) {
    head = "[" + context + "] ";
  }
  head += marker;
  head += owner;
  head += operation;
  head += ' ';
  return head;
}

}  // namespace qv
