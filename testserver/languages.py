"""The languages this server lists (sys.syslanguages): SQL Server's langid,
name and alias of each. SET LANGUAGE takes a name or an alias; @@LANGUAGE,
the ENVCHANGE and message 5703 give the name."""
from .errors import SqlError

LANGUAGES = [
    (0, 'us_english', 'English'), (1, 'Deutsch', 'German'), (2, 'Fran\u00e7ais', 'French'),
    (3, '\u65e5\u672c\u8a9e', 'Japanese'), (4, 'Dansk', 'Danish'), (5, 'Espa\u00f1ol', 'Spanish'),
    (6, 'Italiano', 'Italian'), (7, 'Nederlands', 'Dutch'), (8, 'Norsk', 'Norwegian'),
    (9, 'Portugu\u00eas', 'Portuguese'), (10, 'Suomi', 'Finnish'), (11, 'Svenska', 'Swedish'),
    (12, '\u010de\u0161tina', 'Czech'), (13, 'magyar', 'Hungarian'), (14, 'polski', 'Polish'),
    (15, 'rom\u00e2n\u0103', 'Romanian'), (16, 'hrvatski', 'Croatian'), (17, 'sloven\u010dina', 'Slovak'),
    (18, 'slovenski', 'Slovenian'), (19, '\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac', 'Greek'),
    (20, '\u0431\u044a\u043b\u0433\u0430\u0440\u0441\u043a\u0438', 'Bulgarian'),
    (21, '\u0440\u0443\u0441\u0441\u043a\u0438\u0439', 'Russian'), (22, 'T\u00fcrk\u00e7e', 'Turkish'),
    (23, 'British', 'British English'), (24, 'eesti', 'Estonian'), (25, 'latvie\u0161u', 'Latvian'),
    (26, 'lietuvi\u0173', 'Lithuanian'), (27, 'Portugu\u00eas (Brasil)', 'Brazilian'),
    (28, '\u7e41\u9ad4\u4e2d\u6587', 'Traditional Chinese'), (29, '\ud55c\uad6d\uc5b4', 'Korean'),
    (30, '\u7b80\u4f53\u4e2d\u6587', 'Simplified Chinese'), (31, 'Arabic', 'Arabic'),
    (32, '\u0e44\u0e17\u0e22', 'Thai'), (33, 'norsk (bokm\u00e5l)', 'Bokm\u00e5l'),
]

DEFAULT = 'us_english'


def lookup(word):
    """The name of the language called word (its name or alias, in any case); 2741 for an unknown one."""
    w = word.lower()
    for _, name, alias in LANGUAGES:
        if w in (name.lower(), alias.lower()):
            return name
    raise SqlError(2741, 16, "SET LANGUAGE failed because '%s' is not an official language name or a language "
                   "alias on this SQL Server." % word)


def view_sql():
    """The rows of sys.syslanguages as a SQLite query."""
    return ' UNION ALL '.join("SELECT %d AS langid, '%s' AS name, '%s' AS alias" % (k, n, a)
                              for k, n, a in LANGUAGES)
