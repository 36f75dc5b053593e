// lumarel [PATH]: the desktop Markdown reader and editor.
#include "md_desktop/window.h"

int main(int argc, char** argv) {
    return lumarel::run_desktop(argc, argv);
}
