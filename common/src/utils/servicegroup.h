// Lookup of the group that shares log and crash files with the product's
// other services.
#pragma once

#include <sys/types.h>

// False when the group does not exist on this machine.
bool LookupServiceGroup(gid_t& gid);
