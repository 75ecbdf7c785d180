#!/bin/sh
# The installer that the end-to-end tests publish as "PatcherSetup.exe". A real installer
# replaces the update manager and starts it again without arguments; this one records that it
# ran (with its arguments) and starts the update manager under test, whose path the test passes
# down in ASHKARRA_TEST_PATCHER.
echo "installer ran:$*" >> InstallerRuns.txt
exec "$ASHKARRA_TEST_PATCHER"
