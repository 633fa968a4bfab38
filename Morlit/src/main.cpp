#include "dexfen_app.h"

// The program's one application object.
CDexfenApp theApp;

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
