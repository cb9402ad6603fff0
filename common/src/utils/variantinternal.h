// Private helpers shared by the Variant sources.
#pragma once

#include "common/variant.h"

// Upper-case name of a type, as the text dump and the XML form write it;
// null for a value outside the type list.
const char* VariantTypeTag(VariantType type);
