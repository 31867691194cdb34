-- The demo script of scripts/demo.sh, run by dbxsql against the loopback
-- test server. Batches end at GO; ":param TYPE VALUE" binds the next '?'.
CREATE TABLE orders (id int, customer nvarchar(40), amount decimal(10,2), placed datetime2(7))
GO
INSERT INTO orders VALUES
  (1, N'Ada', 120.50, '2026-12-13 09:15:00.1234567'),
  (2, N'Grace', 75.00, '2026-12-13 10:30:00'),
  (3, N'Linus', 9.99, NULL)
GO
PRINT 'Orders above 50.00, or placed by Linus (two parameters):'
:param decimal 50.00
:param nvarchar Linus
SELECT id, customer, amount, placed FROM orders WHERE amount > ? OR customer = ? ORDER BY id
GO
PRINT 'A transaction rolled back: the amount stays as it was.'
BEGIN TRANSACTION
UPDATE orders SET amount = amount * 2 WHERE id = 1
ROLLBACK TRANSACTION
SELECT id, amount FROM orders WHERE id = 1
GO
PRINT 'A transaction committed: order 3 is gone.'
BEGIN TRANSACTION
DELETE FROM orders WHERE id = 3
COMMIT TRANSACTION
SELECT COUNT(*) AS orders_left, SUM(amount) AS total FROM orders
GO
PRINT 'And an error: the server''s message (Msg 208), exit code 1.'
SELECT * FROM no_such_table
GO
