SELECT 1 /* a
/* b */ GO
*/ N'it''s
exit' -- x
GO /* c */ 2
[a]]
]
