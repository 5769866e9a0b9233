# Test cases of the Windows build that do not pass under wine yet, left out of its runs
# by name (each program still runs all its other cases). What they trip over:
#  - POSIX path forms in the expectations ("/" where the host joins with "\\"; byte
#    lengths of names where Windows counts UTF-16 units): config, tasks;
#  - system texts still compared as POSIX words ("No space left on device", a directory
#    read as a file failing at open rather than at read): client_config;
#  - the keyring and settings commands through ambrel-invoke, whose expectations carry
#    POSIX paths and texts (binding_keyring, config_commands); expected paths built from
#    narrow literals (read in the ANSI code page) and environment values holding bytes that
#    are not UTF-8, which Windows' UTF-16 environment cannot hold (client_config).
set(AMBREL_WINDOWS_PENDING_ambrel_binding_keyring_tests
  BindingWithKeyring.TokenLivesOnlyInTheCredentialStore
)
set(AMBREL_WINDOWS_PENDING_ambrel_client_config_tests
  ClientConfigFile.FailedSaveLeavesThePreviousFileAndTheStoreAlone
  ClientConfigFile.UnreadableOrBrokenFileStopsEveryOperationBeforeItWrites
  EnvFlag.OnlyTheFourWordsInAnyCaseSwitchOn
  KeldoConfigTest.EnvironmentValuesAreTakenAsTheyAre
  Migration.FailedSaveLeavesTheOlderFilesForTheNextLoad
  ShopProfileDir.ConfiguredRootThenOneLevelPerShopKeyPart
)
set(AMBREL_WINDOWS_PENDING_ambrel_config_commands_tests
  ConfigCommands.ClientStatusShowsTheConnectionButNeverTheToken
  ConfigCommands.SaveChecksRunInOrderAndTheFirstFailureWritesNothing
)
set(AMBREL_WINDOWS_PENDING_ambrel_config_tests
  CodeRoot.OverrideIsTakenExactlyWhenItNamesADirectory
  DevProjectRoot.BuildSettingNamesAFolderBesideTheProjectRoot
  DevProjectRoot.IsTheParentOfTheShellDirectoryOrDot
  ToWindowsPath.TurnsSlashesAndCompletesALeadingDrive
)
set(AMBREL_WINDOWS_PENDING_ambrel_tasks_tests
  Inbox.EnrichesTheTaskForTheWorker
  Inbox.FileFormKeysSortedAtEveryDepthUtf8AsItself
  Inbox.SettingsOfTheClientApply
  Inbox.ShopKeyAndProductNameRules
  Inbox.TaskIdsUpToTheNameLimitAreWritten
  Screenshots.PicturesByExtensionSortedByPath
  TaskPath.InsideTheDataDirectoryByText
  TaskPath.WrittenFilesRelativeToTheDataDirectory
  TaskSummary.Failures
)
