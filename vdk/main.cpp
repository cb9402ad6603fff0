// Entry of the recorder service vdk.

#include "vdk/vdk.h"

int main(int argc, char** argv) { return qv::vdk::Main(argc, argv); }
