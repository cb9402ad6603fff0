// Entry of the recorder service vdk. The result-code texts that its error
// traces and failure lines carry are registered before main: errno values
// and the codes of the abstraction, media and container libraries.

#include "kwel_abstraction/errors.h"
#include "vdk/vdk.h"

namespace {

using namespace kwel::errors;

const module_registrar_t kMediaformatsTexts(ERR_MODULE_MEDIAFORMATS, MediaformatsErrorText);
const module_registrar_t kMediaTexts(ERR_MODULE_MEDIA, MediaErrorText);
const module_registrar_t kAbstractionTexts(ERR_MODULE_ABSTRACTION, AbstractionErrorText);
const module_registrar_t kErrnoTexts(ERR_MODULE_ERRNO, ErrnoText);

}  // namespace

int main(int argc, char** argv) { return qv::vdk::Main(argc, argv); }
