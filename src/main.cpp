// The program: SetupHandlers reads the settings, starts both servers and never returns.
#include "router/router.h"

int main(int argc, char** argv) { router::SetupHandlers(argc, argv); }
