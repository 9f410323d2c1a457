# Makes the Wine prefix once, before the tests that need it, in the locale
# that the tests run Wine in, and keeps one Wine server for the whole test
# run, which wine_stop.cmake ends.
#
# Left to itself, the server ends a moment after its last program; a program
# started just then reaches a server that is going away, and fails with
# "recvmsg: Connection reset by peer" or prints nothing at all. A server
# that stays up until every test is done leaves no such moment.
#
# Wine's helper processes outlive the program they started for and hold its
# standard output and error open meanwhile; so this, and every test that runs
# Wine, sends them to files rather than pipes, whose end would come only with
# those helpers.
set(ENV{WINEDEBUG} -all)
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{LC_ALL} C.UTF-8)
set(quiet INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
# The server works in the prefix's folder, which a first run must make.
file(MAKE_DIRECTORY ${PREFIX})
# A server of an earlier run may still be there, or on its way out.
execute_process(COMMAND ${WINESERVER} --kill ${quiet})
execute_process(COMMAND ${WINESERVER} --wait ${quiet})
execute_process(COMMAND ${WINESERVER} --persistent ${quiet} COMMAND_ERROR_IS_FATAL ANY)
# Any program's first start makes the prefix and starts Wine's services,
# through wineboot --init, and waits for that. Running wineboot --init itself
# would do it all a second time: a second service manager beside the first,
# which keeps starting its services again while the tests run, and the next
# wineserver --kill catches one of them half-started, to stay behind for good.
execute_process(COMMAND ${WINE} cmd.exe /c exit ${quiet} COMMAND_ERROR_IS_FATAL ANY)
