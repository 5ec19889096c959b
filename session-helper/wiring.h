#pragma once

namespace dudadoza {

// Builds the helper's objects for the user running it, starts it and runs its main queue on the
// calling thread; never returns while the session lasts.
int runSessionHelper();

}  // namespace dudadoza
