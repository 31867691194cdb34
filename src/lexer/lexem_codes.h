// The lexeme codes of the lexers, in one place: the kinds every lexer
// returns (0 and below), the generic symbol and keyword tables, the SQL
// keyword table and the Transact-SQL dialect's additions to it. The tables in
// parser_tables.cpp and the dialect's table are built from these names, and
// every caller that tests a code uses them.
//
// A code belongs to one table entry of a lexer; the SQL keyword codes and
// the dialect's codes share one range, so a new keyword needs a free code
// (107, 122, 133, 136 and 138 to 141 are unused by the SQL table; the
// dialect gives 107 to DECLARE).
#pragma once

#include <cstdint>

namespace jvo {

// Lexeme kinds (codes of 0 and below).
constexpr int32_t lcEnd = 0;
constexpr int32_t lcSymbol = -102;  // a symbol character no table entry covers
constexpr int32_t lcIdent = -103;   // a quoted identifier too
constexpr int32_t lcNumber = -105;
constexpr int32_t lcString = -106;
constexpr int32_t lcBlank = -107;
constexpr int32_t lcComment = -108;

// Generic symbol table: the 28 ASCII punctuation characters from 33 to 96
// other than letters and digits, in ASCII order. The SQL symbol table keeps
// the codes of the characters it takes over.
constexpr int32_t lxExclamation = 1;        // !
constexpr int32_t lxDoubleQuote = 2;        // "
constexpr int32_t lxHash = 3;               // #
constexpr int32_t lxDollar = 4;             // $
constexpr int32_t lxPercent = 5;            // %
constexpr int32_t lxAmpersand = 6;          // &
constexpr int32_t lxApostrophe = 7;         // '
constexpr int32_t lxLeftBracket = 8;        // (
constexpr int32_t lxRightBracket = 9;       // )
constexpr int32_t lxAsterisk = 10;          // *
constexpr int32_t lxPlus = 11;              // +
constexpr int32_t lxComma = 12;             // ,
constexpr int32_t lxMinus = 13;             // -
constexpr int32_t lxDot = 14;               // .
constexpr int32_t lxSlash = 15;             // /
constexpr int32_t lxColon = 16;             // :
constexpr int32_t lxSemicolon = 17;         // ;
constexpr int32_t lxLess = 18;              // <
constexpr int32_t lxEqual = 19;             // =
constexpr int32_t lxGreater = 20;           // >
constexpr int32_t lxQuestion = 21;          // ?
constexpr int32_t lxAt = 22;                // @
constexpr int32_t lxLeftSqBracket = 23;     // [
constexpr int32_t lxBackslash = 24;         // backslash
constexpr int32_t lxRightSqBracket = 25;    // ]
constexpr int32_t lxCaret = 26;             // ^
constexpr int32_t lxUnderscore = 27;        // _
constexpr int32_t lxBackquote = 28;         // `

// Generic keyword table.
constexpr int32_t lxGenericAND = 29;
constexpr int32_t lxGenericNOT = 30;
constexpr int32_t lxGenericOR = 31;
// Codes from lxFirstKeyword up are keywords of some table, codes from 1 to
// below it symbols.
constexpr int32_t lxFirstKeyword = lxGenericAND;

// SQL keyword table (ALL to VALUES). Every code from lxFirstSQLKeyword up is
// a keyword of the SQL lexer or of a dialect.
constexpr int32_t lxALL = 100;
constexpr int32_t lxAND = 101;
constexpr int32_t lxAS = 102;
constexpr int32_t lxBEGIN = 103;
constexpr int32_t lxBY = 104;
constexpr int32_t lxCASE = 105;
constexpr int32_t lxCOMMIT = 106;
constexpr int32_t lxDELETE = 108;
constexpr int32_t lxDESC = 109;
constexpr int32_t lxDISTINCT = 110;
constexpr int32_t lxELSE = 111;
constexpr int32_t lxEND = 112;
constexpr int32_t lxEXECUTE = 113;
constexpr int32_t lxFETCH = 114;
constexpr int32_t lxFOR = 115;
constexpr int32_t lxFROM = 116;
constexpr int32_t lxFULL = 117;
constexpr int32_t lxGROUP = 118;
constexpr int32_t lxHAVING = 119;
constexpr int32_t lxINNER = 120;
constexpr int32_t lxINSERT = 121;
constexpr int32_t lxINTO = 123;
constexpr int32_t lxIS = 124;
constexpr int32_t lxJOIN = 125;
constexpr int32_t lxLEFT = 126;
constexpr int32_t lxLIMIT = 127;
constexpr int32_t lxLOCK = 128;
constexpr int32_t lxMINUS = 129;
constexpr int32_t lxNOT = 130;
constexpr int32_t lxOFFSET = 131;
constexpr int32_t lxON = 132;
constexpr int32_t lxOR = 134;
constexpr int32_t lxORDER = 135;
constexpr int32_t lxOUTER = 137;
constexpr int32_t lxRELEASE = 142;
constexpr int32_t lxRETURNING = 143;
constexpr int32_t lxRIGHT = 144;
constexpr int32_t lxROLLBACK = 145;
constexpr int32_t lxSAVEPOINT = 146;
constexpr int32_t lxSELECT = 147;
constexpr int32_t lxSET = 148;
constexpr int32_t lxTHEN = 149;
constexpr int32_t lxTO = 150;
constexpr int32_t lxTRANSACTION = 151;
constexpr int32_t lxUNION = 152;
constexpr int32_t lxUPDATE = 153;
constexpr int32_t lxWHEN = 154;
constexpr int32_t lxWHERE = 155;
constexpr int32_t lxWITH = 156;
constexpr int32_t lxVALUES = 157;
constexpr int32_t lxFirstSQLKeyword = lxALL;

// A clause of the SQL clause list that no keyword of the SQL table carries
// (a dialect may give the code to a clause keyword of its own).
constexpr int32_t lxReservedClause = 122;
// A keyword that a dialect allows in front of a table name (skipped by the
// table-list reader when the dialect says so); no lexer here has one.
constexpr int32_t lxTablePrefix = 133;

// Transact-SQL keywords (TMSParser) added to the SQL table.
constexpr int32_t lxMSDeclare = 107;
constexpr int32_t lxMSCall = 158;
constexpr int32_t lxMSCreate = 159;
constexpr int32_t lxMSExec = 160;
constexpr int32_t lxMSAlter = 1000;
constexpr int32_t lxMSCompute = 1001;
constexpr int32_t lxMSCross = 1002;
constexpr int32_t lxMSDefault = 1003;
constexpr int32_t lxMSFunction = 1004;
constexpr int32_t lxMSGo = 1005;
constexpr int32_t lxMSOption = 1006;
constexpr int32_t lxMSProc = 1007;
constexpr int32_t lxMSProcedure = 1008;
constexpr int32_t lxMSReplace = 1009;
constexpr int32_t lxMSRule = 1010;
constexpr int32_t lxMSTable = 1011;
constexpr int32_t lxMSTop = 1012;
constexpr int32_t lxMSTrigger = 1013;
constexpr int32_t lxMSView = 1014;

}  // namespace jvo
