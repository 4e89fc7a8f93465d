// brightwave-render: see render_cli.h and --help.
#include "tools/render/render_cli.h"

int main(int argc, char** argv) { return bwrender::renderMain(argc, argv); }
