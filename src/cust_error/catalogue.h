// The server's catalogue of coded errors. Codes and texts are part of both client protocols:
// never renumber, never reword (misspellings included). Two pairs share a code (10006, 11030);
// a caller that must tell them apart compares identity (Error::Is).
#pragma once

#include "cust_error/prj_error.h"

namespace korvald::cust_error {

// PrjError::Error renders this as "#10001 base not found". Codes 10001 to 10017 concern a base.
inline constexpr PrjError BaseNotFound{10001, "base not found"};
inline constexpr PrjError BaseInUsed{10002, "base in used"};
inline constexpr PrjError BaseNoFreeDiskSpace{10003, "no free disk space"};
inline constexpr PrjError BaseInvalidPath{10004, "invalid path base"};
inline constexpr PrjError BaseCannotByMoved{10005, "base cannot be moved"};
// Both values give Code() 10006, so a switch on the code puts them in one case. Clients receive
// "#10006 base already exist" or "#10006 base is busy".
inline constexpr PrjError BaseAlreadyExist{10006, "base already exist"};
inline constexpr PrjError BaseBusy{10006, "base is busy"};
inline constexpr PrjError BaseAlreadyConnect{10007, "base already connection"};
inline constexpr PrjError BaseIdNotFound{10008, "base id not found"};
inline constexpr PrjError BaseNotOpened{10009, "base not opened"};
inline constexpr PrjError BaseIncorrectName{10010, "incorrect base name"};
inline constexpr PrjError BaseIncorrectId{10011, "incorrect base id"};
inline constexpr PrjError BaseCorrupted{10012, "base corrupted"};
inline constexpr PrjError BaseIncorrectSize{10013, "incorrect base size"};
inline constexpr PrjError BaseUnknownFormat{10014, "unknown base format"};
inline constexpr PrjError BaseIndexCorrupted{10015, "base index corrupted"};
inline constexpr PrjError BaseBlockDataCorrupt{10016, "base block data corrupt"};
inline constexpr PrjError BaseIdBusy{10017, "base id is already used"};
// The 11xxx codes concern values a request carries. 11004 and 11011 have no entry in this list.
inline constexpr PrjError BadPacket{11001, "bad packet"};
// This has the same text as BaseIncorrectName under another code. A client comparing only texts
// cannot tell the two apart.
inline constexpr PrjError IncorrectBaseName{11002, "incorrect base name"};
inline constexpr PrjError IncorrectNewBaseProperties{11003, "incorrect new base properties"};
inline constexpr PrjError IncorrectParamValue{11005, "incorrect value"};
inline constexpr PrjError IncorrectParamValueType{11006, "incorrect value type"};
inline constexpr PrjError IncorrectParamTime{11007, "incorrect time"};
inline constexpr PrjError IncorrectParamQuality{11008, "incorrect quality"};
inline constexpr PrjError IncorrectParamCP{11009, "incorrect cp"};
inline constexpr PrjError IncorrectParamTimeMin{11010, "incorrect time min"};
inline constexpr PrjError IncorrectParamAlgorithms{11012, "incorrect algorithms"};
inline constexpr PrjError IncorrectParamLogin{11013, "incorrect login"};
inline constexpr PrjError IncorrectSendAuthorizationCode{11014, "send authorization status"};
// This and the next value both give Code() 11030. Their messages are "#11030 incorrect series id"
// and "#11030 incorrect series id exist".
inline constexpr PrjError IncorrectSeriesId{11030, "incorrect series id"};
inline constexpr PrjError IncorrectSeriesIdExist{11030, "incorrect series id exist"};
// SeriesIncorrectName (16003) carries the same text under a different code.
inline constexpr PrjError IncorrectSeriesName{11031, "incorrect series name"};
inline constexpr PrjError IncorrectNewSeriesPropertes{11032, "incorrect new series properties"};
inline constexpr PrjError IncorrectNewSeriesName{11033, "incorrect new series name"};
inline constexpr PrjError IncorrectNewSeriesType{11034, "incorrect new series type"};
// SeriesNotFound (16006) carries the same text "series not found" under a different code.
inline constexpr PrjError IncorrectSeriesNotFound{11035, "series not found"};
inline constexpr PrjError IncorrectSeriesList{11036, "incorrect series list"};
inline constexpr PrjError IncorrectNewSeriesId{11037, "incorrect new series id"};
// Codes 11040 to 11048 concern property values.
inline constexpr PrjError IncorrectPropIpAddres{11040, "invalid ip address"};
inline constexpr PrjError IncorrectPropIpPort{11041, "invalid ip port"};
inline constexpr PrjError IncorrectPropDbPath{11042, "invalid value db path properties"};
inline constexpr PrjError IncorrectPropCPU{11043, "invalid value cpu properties"};
inline constexpr PrjError IncorrectPropReadCacheSize{11044,
                                                     "invalid value read_cache_size properties"};
inline constexpr PrjError IncorrectPropLoopingType{11045, "invalid looping type"};
inline constexpr PrjError IncorrectPropLoopingDuration{11046, "invalid looping duration"};
inline constexpr PrjError IncorrectPropInst{11047, "incorrect new properties"};
inline constexpr PrjError IncorrectAutoRepair{11048, "incorrect auto repair status"};
inline constexpr PrjError IncorrectSearchString{11050, "invalid string for search"};
// The 13xxx codes concern users. IncorrectUserToken further down uses the six-digit 130010
// instead.
inline constexpr PrjError IncorrectUserNotFound{13000, "user not found"};
inline constexpr PrjError IncorrectLogin{13001, "bad login"};
inline constexpr PrjError IncorrectLoginOrPassword{13002, "incorrect login or password"};
inline constexpr PrjError IncorrectLoginLength{13003, "incorrect login length"};
inline constexpr PrjError ErrorCantRemoveUser{13004, "cant remove this user"};
inline constexpr PrjError IncorrectAccesDenied{13006, "permission denied"};
inline constexpr PrjError IncorrectPassword{13007, "incorrect password"};
inline constexpr PrjError IncorrectUserInst{13009, "incorrect user propertes"};
inline constexpr PrjError IncorrectUserExist{13011, "user already exist"};
inline constexpr PrjError UserCanNotByChanged{13013, "this user cannot be changed"};
// The 14xxx codes concern data selection.
inline constexpr PrjError DataRecNotFound{14000, "rec not found"};
inline constexpr PrjError DataBadValueFormat{14001, "bad value format"};
inline constexpr PrjError DataContextDone{14002, "data context done"};
inline constexpr PrjError DataIncorrectLimit{14003, "incorrect limit from select"};
inline constexpr PrjError DataIncorrectCP{14004, "incorrect CP"};
inline constexpr PrjError DataIncorrectDirection{14005, "incorrect direction"};
// Tasks take 15020 to 15032 and schedules 15040 to 15048.
inline constexpr PrjError IncorrectParamTaskId{15020, "incorrect task id"};
inline constexpr PrjError IncorrectParamTaskName{15021, "incorrect task name"};
inline constexpr PrjError IncorrectTaskNotFound{15022, "task not found"};
inline constexpr PrjError IncorrectTaskType{15023, "incorrect task type"};
inline constexpr PrjError IncorrectTaskState{15024, "incorrect task state"};
inline constexpr PrjError IncorrectTaskParameters{15025, "incorrect task parameters"};
inline constexpr PrjError IncorrectTaskInst{15026, "invalid task instance"};
inline constexpr PrjError IncorrectTaskBackupName{15027, "invalid backup name"};
inline constexpr PrjError IncorrectTaskBackupPath{15028, "invalid backup path"};
inline constexpr PrjError IncorrectTaskBackupSeriesList{15029, "invalid backup series list"};
inline constexpr PrjError IncorrectDeleteNotStopTask{15030, "cant delete not stop task"};
inline constexpr PrjError IncorrectTaskExist{15031, "task exist"};
inline constexpr PrjError IncorrectTaskNotLoaded{15032, "task not loaded"};
inline constexpr PrjError IncorrectScheduleParamTaskId{15040, "incorrect schedule task id"};
inline constexpr PrjError IncorrectScheduleExist{15041, "schedule task exist"};
inline constexpr PrjError IncorrectScheduleTaskNotFound{15042, "schedule task not found"};
inline constexpr PrjError IncorrectScheduleDeleteNotStopTask{15043,
                                                             "cant delete not stop schedule task"};
inline constexpr PrjError IncorrectParamScheduleName{15044, "incorrect schedule name"};
inline constexpr PrjError IncorrectParamScheduleStartTime{15045, "incorrect schedule start time"};
inline constexpr PrjError IncorrectParamScheduleRetryCount{15046, "incorrect schedule retry count"};
inline constexpr PrjError IncorrectParamScheduleInterval{15047, "incorrect schedule interval"};
inline constexpr PrjError IncorrectParamScheduleJobType{15048, "incorrect schedule job type"};
// The 16xxx codes concern series lookup. Their texts overlap some 11xxx texts, so only the code
// separates them.
inline constexpr PrjError MapSeriesDataBroken{16000, "map series data broken"};
inline constexpr PrjError SeriesIdNotFound{16001, "series id not found"};
inline constexpr PrjError SeriesIndexNotFound{16002, "series index not found"};
inline constexpr PrjError SeriesIncorrectName{16003, "incorrect series name"};
inline constexpr PrjError SeriesIncorrectType{16004, "incorrect series type"};
inline constexpr PrjError SeriesIncorrectTimeMode{16005, "incorrect series time mode"};
inline constexpr PrjError SeriesNotFound{16006, "series not found"};
// The 17xxx codes concern sessions.
inline constexpr PrjError TcpInvalidSession{17001, "invalid session"};
inline constexpr PrjError TcpInvalidSessionBusy{17002, "session busy other connection"};
// The 18xxx codes concern groups. 18006 has no entry in this list.
inline constexpr PrjError GroupInvalidGroupInstData{18000, "invalid group inst data"};
inline constexpr PrjError GroupInvalidId{18001, "invalid group id"};
inline constexpr PrjError GroupInvalidName{18002, "invalid group name"};
inline constexpr PrjError GroupInvalidComment{18003, "invalid group comment"};
inline constexpr PrjError GroupTagsRefIsEmpty{18004, "array tags ref empty"};
// Clients receive "#18005 group not found".
inline constexpr PrjError GroupTagsNotFound{18005, "group not found"};
inline constexpr PrjError GroupInvalidSeriesId{18007, "invalid group series id"};
// The 19xxx codes concern the main configuration.
inline constexpr PrjError MainConfigBroken{19000, "main config broken"};
inline constexpr PrjError MainConfigReplicationBroken{19001, "main config replication broken"};
// This code has six digits: 110011 / 1000 = 110. A range check such as 11000 to 11999 would miss
// it even though it reads like an 11xxx code.
inline constexpr PrjError IncorrectParamTimeMax{110011, "incorrect time max"};
// Like 110011, this code lies outside every five-digit range above.
inline constexpr PrjError IncorrectBaseStatus{110051, "incorrect base status"};
// 130010 lies outside 13000 to 13999, so a check by the user range would not match it.
inline constexpr PrjError IncorrectUserToken{130010, "incorrect token"};

}  // namespace korvald::cust_error
