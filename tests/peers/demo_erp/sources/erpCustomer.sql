SELECT c.customer_code AS sourceCustomerId,
       c.customer_name AS customerName,
       c.address AS address,
       c.phone AS phone,
       c.credit_code AS creditCode,
       c.updated_at AS sourceUpdatedAt,
       c.customer_type AS customerType,
       c.contact_name AS contactName
FROM customer c
