/*
 * Builds the text pieces of storage log lines: the head that names the operation, and the readable
 * form of a container error, which joins the returned code with the calling thread's error trace.
 */
#include "storagelog.h"

#include "kwel_abstraction/errors.h"

namespace qv {

std::string StorageLineHead(const std::string& context, const char* marker, const char* owner, const char* operation) {
  std::string head;
  if (!context.empty()) {
    head = "[" + context + "] ";
  }
  // No separators are added here, so marker and owner bring their own: context "cam1", marker "#->
  // ", owner "FileManager::" and operation "AppendFile" give "[cam1] #-> FileManager::AppendFile
  // ". None of the three pointers may be null.
  head += marker;
  head += owner;
  head += operation;
  head += ' ';
  return head;
}

namespace {

// Texts of the two modules a container operation fails with; the recorder
// registers only the system's, so they are looked up here.
std::string CodeText(int32_t code) {
  namespace errors = kwel::errors;
  const uint16_t in_module = errors::ErrorCodeInModule(code);
  switch (errors::ErrorModule(code)) {
    case errors::ERR_MODULE_ERRNO:
      return errors::ErrnoText(in_module);
    case errors::ERR_MODULE_MEDIAFORMATS:
      return errors::MediaformatsErrorText(in_module);
    default:
      return errors::GetErrorText(code);
  }
}

}  // namespace

std::string ContainerFailureText(int32_t result) {
  namespace errors = kwel::errors;
  std::string text = std::to_string(result) + " (" + CodeText(result);
  const errors::error_context_t* trace = errors::GetErrorContext();
  if (trace != nullptr && !trace->errors.empty()) {
    const int32_t root = trace->errors.back().code;
    // A root equal to result is left out so that the same text is not printed twice.
    if (root != result && errors::IsValidFailure(root) && errors::ErrorModule(root) == errors::ERR_MODULE_ERRNO) {
      text += ": " + CodeText(root);
    }
  }
  return text + ")";
}

}  // namespace qv
