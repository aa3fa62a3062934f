# Included by ctest after the tests are listed. The tests that take ten seconds or more, with their
# length in the sanitizer build as their cost, so that ctest starts them first: started last, one of
# them alone would keep a machine with few cores waiting after everything else has finished. ctest
# keeps its own figures after a run; these count in a fresh tree. A name that is no longer a test
# is ignored.
set_tests_properties(OstrelCHost.DeinitWithoutShutdownReleasesEverything PROPERTIES COST 90)
set_tests_properties(OrlMainTest.StopThatIsStillSavingOrEndingGroupsRunsPastTheGuardUntilThatEnds PROPERTIES COST 58)
set_tests_properties(GroupPresence.FloodOfNodesIsBounded PROPERTIES COST 41)
set_tests_properties(GroupHostileSenders.AFloodedGroupCannotStarveTheOthersOfRecordingMemory PROPERTIES COST 29)
set_tests_properties(GroupInbounds.FloodOfSourcesStaysUnderTheCapAndSparesTheTalker PROPERTIES COST 23)
set_tests_properties(OrldRelayEndToEndTest.FailoverAndFailbackKeepEveryDeliveredFrameOnce PROPERTIES COST 15)
set_tests_properties(CertStoreTest.BodiesThatDoNotHold PROPERTIES COST 13)
set_tests_properties(TimelineKill.SignedSavesSurviveKills PROPERTIES COST 13)
set_tests_properties(OrlMainTest.HungStopIsEndedAfterTenSecondsAndASecondSignalIsIgnored PROPERTIES COST 12)
set_tests_properties(OrldEndToEndTest.RowsHeldBackByALockedIndexAreReportedAndWrittenOnceItAnswers PROPERTIES COST 12)
set_tests_properties(LibraryLifecycleTest.RequestsFromOtherThreadsMeetEveryStageOfTheLifecycle PROPERTIES COST 12)
set_tests_properties(ReceivePoller.SixtyFourConnectionsOnOnePoller PROPERTIES COST 11)
set_tests_properties(OrlGroupsConfigurationTest.ALargeListReadsWholeInOrderOrNamesItsFirstUnreadableGroup PROPERTIES COST 10)
set_tests_properties(GroupHostileSenders.OnlyASourceIdlePastTheGraceGivesUpItsSlot PROPERTIES COST 10)
