#include "router/router.h"

int main(int argc, char** argv) { router::SetupHandlers(argc, argv); }
