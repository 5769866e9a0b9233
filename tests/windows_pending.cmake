# Test cases of the Windows build that do not pass under wine yet, left out of its runs
# by name (each program still runs all its other cases). What they trip over:
#  - POSIX path forms in the expectations ("/" where the host joins with "\\"; byte
#    lengths of names where Windows counts UTF-16 units): config, desktop, platform;
#  - system texts still compared as POSIX words ("No space left on device", a directory
#    read as a file failing at open rather than at read): platform, client_config;
#  - symbolic links, which wine does not create (desktop: the cache clearing);
#  - the shop-window scripts and the exported log's viewer, which start Node.js or a
#    desktop viewer that wine does not have (desktop, shop_window_commands);
#  - a ten-second fairness bound of the dispatcher that wine's scheduler misses (app).
set(AMBREL_WINDOWS_PENDING_ambrel_app_tests
  Dispatcher.LongBodiesDoNotStarveOtherCalls
)
set(AMBREL_WINDOWS_PENDING_ambrel_desktop_tests
  ClientLogsTest.ClearCacheRemovesEntriesAndKeepsTheDirectory
  ClientLogsTest.RetentionKeepsWholeDayFilesUpToTheCutOff
  ExportTest.NoViewerStillAnswersThePath
  ExportTest.WritesTheTextAndShowsTheFile
  ShopWindows.AFailingScriptAnswersItsErrorOutputAndStillCountsAsTheLaunch
  ShopWindows.ALaunchWithinOneSecondOfTheSameProfileStartsNothing
  ShopWindows.PlatformSelectsTheHomePageExactly
  ShopWindows.ScriptChoices
  ShopWindows.TaskWindowReadsTheTasksProfileDirectory
  ShopWindows.TwoLaunchesAtOnceRunOneScript
)
set(AMBREL_WINDOWS_PENDING_ambrel_platform_unit_tests
  AppendFile.CreatesThenAppendsAndTellsOpenFromWrite
  AtomicWrite.ANameAtTheSystemLimitIsWritten
  ReadFile.TellsOpenFromRead
)
set(AMBREL_WINDOWS_PENDING_ambrel_shop_window_commands_tests
  ShopWindowCommands.OpenTwiceWithinASecondStartsOneScript
)
