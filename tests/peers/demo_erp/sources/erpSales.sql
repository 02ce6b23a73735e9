SELECT CONCAT(o.doc_no, '-', l.line_no) AS sourceRecordId,
       l.goods_id AS sourceCatalogItemId,
       g.goods_code AS sourceGoodsCode,
       b.supplier_code AS supplierCode,
       su.supplier_name AS supplierName,
       l.batch_no AS batchNo,
       b.production_date AS productionDate,
       b.valid_until AS validUntil,
       o.sales_date AS salesDate,
       l.qty AS salesQty,
       o.doc_no AS documentNo,
       l.line_no AS lineNo,
       c.customer_code AS customerCode,
       c.customer_name AS customerName,
       o.delivery_address AS deliveryAddress,
       l.unit_price AS unitPrice,
       ROUND(l.qty * l.unit_price, 2) AS taxInclusiveAmount,
       o.updated_at AS sourceUpdatedAt
FROM sales_order o
JOIN sales_line l ON l.doc_no = o.doc_no
JOIN goods g ON g.goods_id = l.goods_id
JOIN customer c ON c.customer_code = o.customer_code
JOIN goods_batch b ON b.goods_id = l.goods_id AND b.batch_no = l.batch_no
JOIN supplier su ON su.supplier_code = b.supplier_code
