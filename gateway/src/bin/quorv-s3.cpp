#include "gateway/startup.h"

int main() { return quorv::gw::gateway_main(); }
