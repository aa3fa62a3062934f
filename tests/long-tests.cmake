# Included by ctest after the tests are listed. The tests that take ten seconds or more, with their
# length in the sanitizer build as their cost, so that ctest starts them first: started last, one of
# them alone would keep a machine with few cores waiting after everything else has finished. ctest
# keeps its own figures after a run; these count in a fresh tree. A name that is no longer a test
# is ignored.
#
# Each also gets a time-out of its own, twenty times its cost and never below 900 s: on a machine
# loaded many times over (CI shares its runners) a test of minutes takes ten times as long or more,
# while the default time-out (tools/test.sh) is sized for the short tests. Only a hung test waits
# it out.
function(ostrel_long_test name cost)
  math(EXPR timeout "${cost} * 20")
  if(timeout LESS 900)
    set(timeout 900)
  endif()
  set_tests_properties(${name} PROPERTIES COST ${cost} TIMEOUT ${timeout})
endfunction()
ostrel_long_test(GroupHostileSenders.ThousandsOfGroupsTalkingInRoundsUnderTheDefaultLimitAreAllRecordedWhole 200)
ostrel_long_test(GroupHostileSenders.LongLivedSpoofsFillingTheLiveLimitLeaveAQuietGroupItsShare 150)
ostrel_long_test(GroupHostileSenders.CrowdsOnAQuietGroupAreWholeWhileShortSpoofsFloodTheOthers 150)
ostrel_long_test(GroupHostileSenders.ATalkerAmongShortSpoofsOnItsGroupLosesAtMostItsFirstHundredMilliseconds 40)
ostrel_long_test(OstrelCHost.DeinitWithoutShutdownReleasesEverything 90)
ostrel_long_test(OrlMainTest.StopThatIsStillSavingOrEndingGroupsRunsPastTheGuardUntilThatEnds 58)
ostrel_long_test(OrldEndToEndTest.GroomingWhileAnotherProcessHoldsTheIndexLeavesNoRowOfADeletedFile 45)
ostrel_long_test(GroupPresence.FloodOfNodesIsBounded 41)
ostrel_long_test(GroupHostileSenders.AFloodedGroupCannotStarveTheOthersOfRecordingMemory 29)
ostrel_long_test(GroupHostileSenders.TalkersStartingTogetherOnAQuietGroupKeepTheirFirstFramesWhileAThousandGroupsHoldSpoofs 18)
ostrel_long_test(OrldEndToEndTest.GroomingWhileTheIndexsFileSystemIsFullLeavesNoRowOfADeletedFile 27)
ostrel_long_test(GroupInbounds.FloodOfSourcesStaysUnderTheCapAndSparesTheTalker 23)
ostrel_long_test(OrldRelayEndToEndTest.FailoverAndFailbackKeepEveryDeliveredFrameOnce 15)
ostrel_long_test(DocsExamples.OrldGuideRunsAsWritten 15)
ostrel_long_test(CertStoreTest.BodiesThatDoNotHold 13)
ostrel_long_test(TimelineKill.SignedSavesSurviveKills 13)
ostrel_long_test(OrlMainTest.HungStopIsEndedAfterTenSecondsAndASecondSignalIsIgnored 12)
ostrel_long_test(OrldEndToEndTest.RowsHeldBackByALockedIndexAreReportedAndWrittenOnceItAnswers 12)
ostrel_long_test(LibraryLifecycleTest.RequestsFromOtherThreadsMeetEveryStageOfTheLifecycle 12)
ostrel_long_test(ReceivePoller.SixtyFourConnectionsOnOnePoller 11)
ostrel_long_test(OrlGroupsConfigurationTest.ALargeListReadsWholeInOrderOrNamesItsFirstUnreadableGroup 10)
ostrel_long_test(GroupHostileSenders.OnlyASourceIdlePastTheGraceGivesUpItsSlot 10)
ostrel_long_test(OrldEndToEndTest.RebuildRefusedAtStartIsDoneOnceTheIndexAnswersWithoutARestart 45)
ostrel_long_test(OrldEndToEndTest.RunningStateRefusedByAnotherProcessAtStartStillRebuildsAfterAKill 40)
ostrel_long_test(OrldEndToEndTest.RunningStateRefusedByAFullFileSystemAtStartStillRebuildsAfterAKill 25)
ostrel_long_test(EngineDatabaseTest.RunningMarkRefusedAtOpenLeavesTheMarkerUntilItIsWritten 22)
ostrel_long_test(OrldMulticastRejoin.MembershipsRenewedEverySecondUnderSteadyTalkersLoseNoFrame 75)
ostrel_long_test(Transports/OrldRelayFloodTest.TwoPacketSpoofsOverOtherGroupsLeaveTheCleanGroupsTalkersWhole/tls 37)
ostrel_long_test(Transports/OrldRelayFloodTest.TwoPacketSpoofsOverOtherGroupsLeaveTheCleanGroupsTalkersWhole/quic 27)
ostrel_long_test(Transports/OrldRelayFloodTest.TalkersStartingWhileTheMainQueueIsHeldUpLoseNoFrame/tls 16)
ostrel_long_test(Transports/OrldRelayFloodTest.TalkersStartingWhileTheMainQueueIsHeldUpLoseNoFrame/quic 14)
ostrel_long_test(InboundAdmission.AFloodVisitingEachGroupOnceLeavesQuietGroupsTheirTalks 20)
