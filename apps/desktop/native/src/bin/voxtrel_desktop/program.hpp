// voxtrel_desktop: the back end with the window, or with the browser mode's HTTP bridge.
#pragma once

namespace voxt::desktop {

// The whole program; the page it shows is the asset bundle linked in.
int run(int argc, char** argv);

}  // namespace voxt::desktop
