// Entry of vdk_tzrexport. The result-code texts this tool prints are
// registered before main, media formats first.

#include "kwel_abstraction/errors.h"
#include "vdk_tzrexport/cmdline.h"

namespace {

using namespace kwel::errors;

const module_registrar_t kMediaformatsTexts(ERR_MODULE_MEDIAFORMATS, MediaformatsErrorText);
const module_registrar_t kMediaTexts(ERR_MODULE_MEDIA, MediaErrorText);
const module_registrar_t kAbstractionTexts(ERR_MODULE_ABSTRACTION, AbstractionErrorText);
const module_registrar_t kErrnoTexts(ERR_MODULE_ERRNO, ErrnoText);

}  // namespace

int main(int argc, char** argv) { return kwel::tzrexport::Main(argc, argv); }
