// The application-wide set-up that must precede the window: the identity
// that decides where the profile store lives, and the window's font.
#pragma once

void prepareApplication();
